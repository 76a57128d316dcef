# table: a 12 by 12 multiplication table, each product right-aligned in four columns,
# printed 2000 times, one flushed line per row.
import sys


def main():
    out = sys.stdout
    for _ in range(2000):
        for r in range(1, 13):
            for c in range(1, 13):
                n = r * c
                if n < 10:
                    out.write(" ")
                if n < 100:
                    out.write(" ")
                out.write(f"{n} ")
            out.write("\n")
            out.flush()


main()
