\ float_series: Leibniz's series for pi, N terms summed in order.
\ f. prints six significant digits after "6 set-precision", as %g does for these values.
fvariable total
fvariable alt
: main ( -- )
  0e total f!  1e alt f!
  9000000 0 do
    alt f@  2e i s>d d>f f* 1e f+  f/  total f@ f+ total f!
    alt f@ fnegate alt f!
  loop
  6 set-precision
  total f@ 4e f* f.  total f@ 4e f* 3.14159265358979e f- 1e9 f* f. cr ;
main bye
