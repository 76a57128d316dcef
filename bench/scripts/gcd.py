# gcd: how many k from 1 to 3000000 are coprime to 360, by Euclid's algorithm.
def gcd(a, b):
    while True:
        a, b = b, a % b
        if b == 0:
            return a


def main():
    s = 0
    for i in range(3000000):
        if gcd(i + 1, 360) == 1:
            s += 1
    print(f"{s} ")


main()
