-- The sieve of Eratosthenes over an array of 5,000,000 flags, counting the
-- primes.
local n = 5000000
local composite = {}
local count = 0
for i = 2, n do
  if not composite[i] then
    count = count + 1
    for j = i * i, n, i do
      composite[j] = true
    end
  end
end
print(count)
