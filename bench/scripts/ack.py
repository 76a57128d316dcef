# ack: Ackermann's function by recursion, ack(2, 3) once and ack(3, 7) twelve times, summed.
import sys

sys.setrecursionlimit(10000)


def ack(m, n):
    if m == 0:
        return n + 1
    elif n == 0:
        return ack(m - 1, 1)
    else:
        return ack(m - 1, ack(m, n - 1))


def main():
    s = 0
    for _ in range(12):
        s += ack(3, 7)
    print(f"{ack(2, 3)} {s} ")


main()
