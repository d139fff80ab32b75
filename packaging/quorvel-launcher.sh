#!/bin/sh
# Starts Quorvel in a working directory of the user's own, ${XDG_DATA_HOME:-~/.local/share}/quorvel (or
# $QUORVEL_WORKING_DIR), prepared as scripts/run.sh prepares run/: the style sheet is copied and the
# upscaler linked unless files of those names are there already, so a user's own style sheet or real
# upscaler is never overwritten.
set -eu
here=$(dirname "$(readlink -f "$0")")
programs=$(readlink -f "$here/../lib/quorvel")
data=$(readlink -f "$here/../share/quorvel")
work=${QUORVEL_WORKING_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvel}

mkdir -p "$work"
if [ ! -e "$work/styles.css" ] && [ ! -L "$work/styles.css" ]; then
    cp "$data/styles.css" "$work/styles.css"
fi
upscaler=$work/realesrgan-ncnn-vulkan
# A link of our own is renewed, even a dangling one left by an older install; anything else is the user's.
ours=false
if [ -L "$upscaler" ]; then
    case $(readlink "$upscaler") in
        */lib/quorvel/realesrgan-ncnn-vulkan) ours=true ;;
    esac
elif [ ! -e "$upscaler" ]; then
    ours=true
fi
if [ "$ours" = true ]; then
    ln -sfn "$programs/realesrgan-ncnn-vulkan" "$upscaler"
fi

cd "$work"
exec "$programs/quorvel" "$@"
