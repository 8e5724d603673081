# A counted loop whose accumulator adds a remainder: arithmetic with a
# constant operand on every iteration.
s = 0
for i in range(30000000):
    s = s + i % 7
print(s)
