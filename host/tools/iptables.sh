#!/bin/sh
# iptables: the host board has no netfilter, so each rule command is recorded, one line
# each, in /data/board/iptables and reported as done.
mkdir -p /data/board && printf '%s\n' "$*" >>/data/board/iptables
