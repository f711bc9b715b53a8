"""vexa.qor: stand-in host packages."""
