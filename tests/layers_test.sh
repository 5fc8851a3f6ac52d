#!/usr/bin/env bash
# Includes point downward only: each source folder names the folders it may include, and only
# the window's folders include Qt Widgets.
set -u
src=${1:?usage: layers_test.sh SOURCE_DIR [QT_WIDGETS_INCLUDE_DIR]}/src
widgets_dir=${2:-}
failures=0

# folder (under src/)    the folders its files may include (under src/)
rules=(
  "protocol              protocol"
  "app/text              app/text"
  "app/platform          protocol app/text app/platform"
  "app/services          protocol app/text app/platform app/services"
  "app/theme             app/text app/theme"
  "app/screens           protocol app/text app/platform app/services app/theme app/screens"
  "app                   protocol app/text app/platform app/services app/theme app/screens app"
  "cli                   protocol app/text app/platform app/services cli"
  "share_extension       share_extension app/platform/private_folder.h"
)
widget_folders=" app/theme app/screens app "

for rule in "${rules[@]}"; do
  read -r folder allowed <<< "$rule"
  # Only the folder's own files: app's rule is for the files directly in src/app.
  depth=(-maxdepth 1); [ "$folder" = app ] || depth=()
  while IFS= read -r file; do
    while IFS= read -r inc; do
      ok=
      for a in $allowed; do
        if [[ "$a" == *.h ]]; then [ "$inc" = "$a" ] && ok=1
        else [[ "$inc" == "$a"/* && ( "$a" != app || "${inc#app/}" != */* ) ]] && ok=1; fi
      done
      # A file's own folder, included by a name relative to it (moc files, say).
      [[ "$inc" != */* ]] && ok=1
      if [ -z "$ok" ]; then echo "${file#"$src"/} includes \"$inc\", above its layer"; failures=$((failures + 1)); fi
    done < <(sed -nE 's/^#include "([^"]+)".*/\1/p' "$file")
    if [ -n "$widgets_dir" ] && [[ "$widget_folders" != *" $folder "* ]]; then
      while IFS= read -r qt; do
        if [ -e "$widgets_dir/$qt" ]; then
          echo "${file#"$src"/} includes <$qt>, a Qt Widgets header"; failures=$((failures + 1))
        fi
      done < <(sed -nE 's/^#include <(Q[A-Za-z]+)>.*/\1/p' "$file")
    fi
  done < <(find "$src/$folder" "${depth[@]}" -type f \( -name '*.h' -o -name '*.cpp' \))
done

if [ "$failures" -gt 0 ]; then echo "$failures include(s) against the layers"; exit 1; fi
echo "every include points downward"
