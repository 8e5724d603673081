-- Walking a linked list of 1,000 nodes 300 times: a label's size and the
-- next node's value where present.
local head = nil
for i = 0, 999 do
  if i % 3 == 0 then head = {value = i, next = head, label = "n" .. i}
  else head = {value = i, next = head} end
end
local total = 0
for rep = 0, 299 do
  local cur = head
  while cur ~= nil do
    local l = cur.label
    local ls = l and #l or 0
    local nx = cur.next
    total = total + ls + (nx and nx.value or 0)
    cur = cur.next
  end
end
print(total)
