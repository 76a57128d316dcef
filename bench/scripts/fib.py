# fib: doubly recursive Fibonacci; prints fib(30) = 832040.
def fib(n):
    if n > 1:
        return fib(n - 1) + fib(n - 2)
    return n


print(f"{fib(30)} ")
