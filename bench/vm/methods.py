# Method calls on one object: each call reads and writes fields of `self`.
class Counter:
    __slots__ = ("total", "count")

    def __init__(self):
        self.total = 0
        self.count = 0

    def add(self, v):
        self.total = self.total + v
        self.count = self.count + 1

    def mean(self):
        return self.total // self.count


c = Counter()
m = 0
for i in range(5000000):
    c.add(i % 100)
    m = m + c.mean()
print(c.total + m)
