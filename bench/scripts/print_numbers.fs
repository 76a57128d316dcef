\ print_numbers: N lines, line i holding i mod 1000000, by "." and "cr".
: main ( -- )  2000000 0 do i 1000000 mod . cr loop ;
main bye
