# primes: how many numbers from 2 to 299999 are prime, by trial division.
def isprime(n):
    p, d = 1, 2
    while True:
        if d * d <= n:
            if n % d == 0:
                p = 0
            d += 1
        if d * d > n or p == 0:
            return p


def main():
    count = 0
    for i in range(299998):
        count += isprime(i + 2)
    print(f"{count} ")


main()
