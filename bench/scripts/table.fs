\ table: a 12 by 12 multiplication table, each product right-aligned in four columns,
\ printed 2000 times, one flushed line per row.
: put-cell ( n -- ) dup 10 < if space then dup 100 < if space then . ;
: row ( r -- ) 13 1 do dup i * put-cell loop drop cr stdout flush-file throw ;
: print-table  13 1 do i row loop ;
: main  2000 0 do print-table loop ;
main bye
