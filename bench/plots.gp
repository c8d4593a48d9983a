# SPDX-License-Identifier: Apache-2.0
# Draws the benchmark plots from report.py's data files.
# gnuplot -e "dir='OUTDIR'; buses='dbus-daemon dbus-broker'" plots.gp
# writes OUTDIR/roundtrip.png and OUTDIR/discovery.png.

set terminal pngcairo size 900,560 font ",10" noenhanced
set grid
set key top left
set logscale x 2
set logscale y

set output dir . "/roundtrip.png"
set title "Round trip against payload size (median; echo responder)"
set xlabel "payload (bytes each way)"
set ylabel "round trip (us)"
set xtics ("16" 16, "256" 256, "1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65535)
plot for [i=1:words(buses)] dir . "/roundtrip-" . word(buses, i) . ".dat" \
         using 1:2 with linespoints lw 2 pt 7 dt i lc 1 \
         title "mpci_send_msg, " . word(buses, i), \
     for [i=1:words(buses)] dir . "/roundtrip-" . word(buses, i) . ".dat" \
         using 1:3 with linespoints lw 2 pt 5 dt i lc 2 \
         title "VTQ_sendPCIeCmd, " . word(buses, i), \
     for [i=1:words(buses)] dir . "/roundtrip-" . word(buses, i) . ".dat" \
         using 1:4 with linespoints lw 2 pt 9 dt i lc 3 \
         title "raw sd-bus, " . word(buses, i)

set output dir . "/discovery.png"
set title "prepareEidList against board size (median)"
set xlabel "endpoints (and as many inventory devices)"
set ylabel "discovery (ms)"
set logscale x 10
set xtics auto
plot for [i=1:words(buses)] dir . "/discovery-" . word(buses, i) . ".dat" \
         using 1:3 with linespoints lw 2 pt 7 dt i lc 1 \
         title "prepareEidList, " . word(buses, i), \
     for [i=1:words(buses)] dir . "/discovery-" . word(buses, i) . ".dat" \
         using 1:4 with linespoints lw 2 pt 9 dt i lc 3 \
         title "raw sd-bus, " . word(buses, i)
