# Plots the growth of run time with the bundle's size, from the data file that
# tools/bench/report.py writes. Called by scripts/bench as
#     gnuplot -e "data='growth.dat'; out='performance.png'; load 'limits.gp'" performance.gp
# where limits.gp, also from report.py, sets ratio_limit (100 MiB and up) and
# small_ratio_limit (1 MiB).
# Columns: MiB, installer median (s), by-hand median (s), median ratio,
# installer min, max, by-hand min, max (s), median, first and third quartile
# of the paired differences (ms).

set terminal pngcairo size 1800,560 font "DejaVu Sans,12" enhanced
set output out
set multiplot layout 1,3 title "Installer with a carried agent vs. the same work by hand (mktemp, unzip, unzip, sh, rm)" font ",14"

set logscale x
set xrange [0.7:1500]
set format x "%g"
set xlabel "bundle size (MiB, stored random data)"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"

set logscale y
set format y "%g"
set ylabel "wall time per run (s): median, bars fastest–slowest"
set key top left box opaque
plot data using 1:2:5:6 with yerrorlines lw 2 pt 7 ps 1.2 lc rgb "#c0392b" title "installer (bootstrap)", \
     data using 1:3:7:8 with yerrorlines lw 2 pt 5 ps 1.2 dt 2 lc rgb "#2471a3" title "by hand in a shell"

unset logscale y
# Room above the highest point for the key, and below the lowest for a
# target line that lies on it.
set offsets 0, 0, graph 0.12, graph 0.05
set ylabel "median of paired ratios, installer ÷ by hand"
set yrange [*:*]
set key top right box opaque
plot data using 1:4 with linespoints lw 2 pt 7 ps 1.2 lc rgb "#c0392b" title "installer ÷ by hand", \
     ratio_limit with lines lw 1.5 dt 3 lc rgb "#555555" title sprintf("target %.2f (100 MiB and 1 GiB)", ratio_limit), \
     small_ratio_limit with lines lw 1.5 dt 2 lc rgb "#888888" title sprintf("target %.2f (1 MiB)", small_ratio_limit)

set ylabel "installer − by hand (ms)"
set yrange [*:*]
set key top left box opaque
plot data using 1:9:10:11 with yerrorlines lw 2 pt 7 ps 1.2 lc rgb "#c0392b" title "median A − B (bars: middle half)", \
     0 with lines lw 1.5 dt 2 lc rgb "#888888" title "as fast as by hand"

unset multiplot
