"""Resource modules (the native tethras is installed here)."""
