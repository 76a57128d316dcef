# print_numbers: N lines, line i holding i mod 1000000 and a space. Each line is
# flushed, one write each, as Tolva's "cr" flushes.
import sys


def main():
    write = sys.stdout.write
    flush = sys.stdout.flush
    for i in range(2000000):
        write(f"{i % 1000000} \n")
        flush()


main()
