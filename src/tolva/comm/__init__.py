"""Communication layer: the Thrift records of observables and their byte form."""
