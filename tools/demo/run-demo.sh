#!/bin/sh
echo "make demo: the install engine has not landed yet; the demo needs the engine, the publisher tool and the sample platform."
echo "For now: build/ZIRadazev.exe runs under Wine (tests/harness/with-xvfb.sh wine build/ZIRadazev.exe)."
