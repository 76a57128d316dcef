# redefine_loop: each pass defines the function w anew, calls it, binds a second name a
# to it and calls that. n sums 2 * (i mod 7).
def main():
    n = 0
    for i in range(1000000):
        def w():
            return i % 7

        n += w()
        a = w
        n += a()
    q, r = divmod(n, 1000000)
    print(f"{q} {r} ")


main()
