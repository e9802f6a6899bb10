"""Python helpers of the observable extension; importing this package does not load the extension."""
