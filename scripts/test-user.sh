#!/usr/bin/env bash
# Makes the unprivileged user that tests run the panel as when a server
# refuses to run as root (PostgreSQL). Prints the user's name.
set -eu
NAME=wendlortest
if ! id "$NAME" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$NAME" >/dev/null 2>&1 || true
fi
echo "$NAME"
