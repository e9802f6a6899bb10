"""Thrift records generated from ../observable.thrift (see tools/gen_thrift.sh)."""
