# fib_else: doubly recursive Fibonacci written with if and else, fib(30) = 832040.
def fib(n):
    if n < 2:
        return n
    else:
        return fib(n - 1) + fib(n - 2)


print(f"{fib(30)} ")
