# Nested loops over a list of 2,000 objects: every pair's fields read,
# 4,000,000 inner iterations.
class Body:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


bodies = [Body(i % 37, i % 91) for i in range(2000)]
n = len(bodies)
s = 0
for i in range(n):
    a = bodies[i]
    for j in range(n):
        b = bodies[j]
        s = s + a.x * b.y - b.x
print(s)
