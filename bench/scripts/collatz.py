# collatz: the longest Collatz chain for a start below N = 100000, its start and length.
def steps(n):
    c = 0
    while True:
        if n % 2 == 1:
            n = 3 * n + 1
        else:
            n = n / 2
        c += 1
        if not n > 1:
            return c


def main():
    best, arg = 0, 0
    for i in range(100000):
        length = steps(i + 1)
        if length > best:
            best = length
            arg = i + 1
    print(f"{arg} {best} ")


main()
