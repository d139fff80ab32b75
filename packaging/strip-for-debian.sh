#!/bin/sh
# The package's strip, as Debian strips: the compiler's .comment and .note sections go too.
exec strip --remove-section=.comment --remove-section=.note "$@"
