"""Stand-in host of the aaa package: configuration, database and broker."""
