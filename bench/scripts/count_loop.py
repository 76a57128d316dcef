# count_loop: a variable counted up to N in a while loop.
def main():
    limit = 16000007
    n = 0
    while True:
        n += 1
        if not n < limit:
            break
    q, r = divmod(n, 1000000)
    print(f"{q} {r} ")


main()
