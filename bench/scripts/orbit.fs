\ orbit: a point on a circle stepped 10,000,000 times by the symplectic Euler method.
fvariable px  fvariable py  fvariable vx  fvariable vy  fvariable step-size
: step  vx f@ px f@ step-size f@ f* f- vx f!   vy f@ py f@ step-size f@ f* f- vy f!
        px f@ vx f@ step-size f@ f* f+ px f!   py f@ vy f@ step-size f@ f* f+ py f! ;
: main  1e px f! 0e py f! 0e vx f! 1e vy f! 1e-4 step-size f!
  10000000 0 do step loop
  6 set-precision px f@ f. py f@ f. cr ;
main bye
