# String building: an f-string per iteration, joins with +, and a string
# grown piece by piece then dropped.
def main():
    total = 0
    for i in range(1000000):
        s = f"key-{i}-" + "end"
        total = total + len(s)
    for j in range(20000):
        line = ""
        for k in range(50):
            line = line + "ab"
        total = total + len(line)
    print(total)


main()
