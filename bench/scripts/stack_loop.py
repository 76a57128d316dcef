# stack_loop: Python has no data stack; the count lives in a local, as the nearest kin.
def main():
    limit = 18000011
    n = 0
    while True:
        n += 1
        if not n < limit:
            break
    q, r = divmod(n, 1000000)
    print(f"{q} {r} ")


main()
