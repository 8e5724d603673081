# A counted integer loop of 100,000,000 iterations with an accumulator.
def main():
    total = 0
    for i in range(100000000):
        total = total + i
    print(total)


main()
