#!/bin/sh
# Remakes set.par2 and set.vol0+2.par2 from alpha.txt and sub/beta.bin with
# Debian's par2 (par2cmdline 0.8.1 wrote the ones here): slices of 512
# bytes, so that alpha.txt (300 bytes) is shorter than one and sub/beta.bin
# (1300) ends in a padded one; two recovery blocks, in one volume.
set -e
cd "$(dirname "$0")"
rm -f set.par2 set.vol*.par2
par2 create -q -q -s512 -c2 -n1 set.par2 alpha.txt sub/beta.bin
