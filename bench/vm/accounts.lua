-- Accounts in an Array, each with a balance and an Array of its movements:
-- 300,000 deposits and withdrawals through methods that read and write
-- fields of self and add to the movements.
local Account = {}
Account.__index = Account
function Account.new(id) return setmetatable({id = id, balance = 0.0, history = {}}, Account) end
function Account:deposit(x) self.balance = self.balance + x; self.history[#self.history + 1] = x end
function Account:withdraw(x)
  if x > self.balance then return false end
  self.balance = self.balance - x
  self.history[#self.history + 1] = -x
  return true
end
local accounts = {}
for i = 0, 999 do accounts[i + 1] = Account.new(i) end
local seed = 7
local refused = 0
for i = 0, 299999 do
  -- (seed * 1103515245, in two products that a double holds exactly)
  seed = (seed * 20077 + seed * 16838 % 32768 * 65536 + 12345) % 2147483648
  local a = accounts[seed % 1000 + 1]
  local amount = (seed % 500) * 1.0
  if seed % 3 == 0 then
    if not a:withdraw(amount) then refused = refused + 1 end
  else
    a:deposit(amount)
  end
end
local total = 0.0
for i = 1, 1000 do total = total + accounts[i].balance end
print(refused .. " " .. math.floor(total + 0.5))
