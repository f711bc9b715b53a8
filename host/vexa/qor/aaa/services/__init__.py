"""Service modules (the native tethras_service is installed here)."""
