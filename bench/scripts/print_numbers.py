# print_numbers: N lines, line i holding i mod 1000000 and a space.
import sys


def main():
    write = sys.stdout.write
    for i in range(2000000):
        write(f"{i % 1000000} \n")


main()
