# float_series: Leibniz's series for pi, N terms summed in order.
def main():
    s = 0.0
    t = 1.0
    for i in range(9000000):
        s += t / (2.0 * i + 1.0)
        t = -t
    print("%g %g " % (s * 4.0, (s * 4.0 - 3.14159265358979) * 1e9))


main()
