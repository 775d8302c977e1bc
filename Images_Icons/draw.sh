#!/usr/bin/env bash
# Draws the program's two images with ImageMagick: the search glyph for the button and the window icon.
# Run from anywhere; writes search-icon.png and covid-vaccine.ico beside this script.
set -euo pipefail
cd "$(dirname "$0")"
strip=(-strip -define png:exclude-chunks=date,time)

# A white magnifying glass with a dark outline, 40 x 40 (the button then clears the caption below it), on transparency: it reads well on #867ae9.
convert -size 40x40 xc:none \
  -stroke '#293241' -strokewidth 9 -draw 'line 24,24 35,35' \
  -stroke white -strokewidth 5 -draw 'line 24,24 35,35' \
  -fill none -stroke '#293241' -strokewidth 9 -draw 'circle 17,17 17,5' \
  -stroke white -strokewidth 5 -draw 'circle 17,17 17,5' \
  "${strip[@]}" PNG32:search-icon.png

# A syringe across a round #5c4ce1 badge, drawn at 96 px and scaled to the icon's three sizes.
convert -size 96x96 xc:none \
  -fill '#5c4ce1' -stroke '#293241' -strokewidth 4 -draw 'circle 48,48 48,3' \
  -stroke none -fill white \
  -draw 'translate 48,48 rotate -45 roundrectangle -30,-9 18,9 3,3' \
  -draw 'translate 48,48 rotate -45 rectangle 18,-3 24,3' \
  -draw 'translate 48,48 rotate -45 rectangle -38,-13 -34,13' \
  -draw 'translate 48,48 rotate -45 rectangle -34,-2 -30,2' \
  -stroke white -strokewidth 2 -draw 'translate 48,48 rotate -45 line 24,0 40,0' \
  -stroke none -fill '#eaf2ae' -draw 'translate 48,48 rotate -45 rectangle -4,-6 14,6' \
  -stroke '#5c4ce1' -strokewidth 1.5 \
  -draw 'translate 48,48 rotate -45 line -22,-9 -22,-2' \
  -draw 'translate 48,48 rotate -45 line -14,-9 -14,-2' \
  -draw 'translate 48,48 rotate -45 line -6,-9 -6,-2' \
  \( -clone 0 -resize 16x16 \) \( -clone 0 -resize 32x32 \) \( -clone 0 -resize 48x48 \) -delete 0 \
  "${strip[@]}" covid-vaccine.ico

# The same badge as a 48 px PNG for the desktop's icon theme (the package installs it).
convert 'covid-vaccine.ico[2]' "${strip[@]}" PNG32:../packaging/jabtrack.png
