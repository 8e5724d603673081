# Object allocation and field access: a new instance per iteration, its
# fields read, and one long-lived instance whose fields are updated.
class Point:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def main():
    acc = Point(0, 0)
    for i in range(3000000):
        p = Point(i, i + 1)
        acc.x = acc.x + p.x
        acc.y = acc.y + p.y - p.x
    print(acc.x + acc.y)


main()
