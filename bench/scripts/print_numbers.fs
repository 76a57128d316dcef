\ print_numbers: N lines, line i holding i mod 1000000, by "." and "cr". Each line is
\ flushed, one write each, as Tolva's "cr" flushes.
: main ( -- )  2000000 0 do i 1000000 mod . cr  stdout flush-file drop loop ;
main bye
