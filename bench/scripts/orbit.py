# orbit: a point on a circle stepped 10,000,000 times by the symplectic Euler method.
def main():
    x, y, vx, vy, dt = 1.0, 0.0, 0.0, 1.0, 0.0001
    for _ in range(10000000):
        vx -= x * dt
        vy -= y * dt
        x += vx * dt
        y += vy * dt
    print(f"{x:g} {y:g} ")


main()
