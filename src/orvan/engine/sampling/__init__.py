"""Array-level selection engines: simple random (``srs``) and PPS (``pps``)."""
