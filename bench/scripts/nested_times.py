# nested_times: OUTER passes, each calling a function that runs INNER passes.
n = 0


def inner():
    global n
    for _ in range(8999):
        n += 1


def main():
    for _ in range(3000):
        inner()
    q, r = divmod(n, 1000000)
    print(f"{q} {r} ")


main()
