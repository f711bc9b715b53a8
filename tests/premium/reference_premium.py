# The premium module as its Python source reads: the native module must answer, raise, log
# and write to the store exactly as this does; bench/bench_premium.py measures the two.
import json
import logging
import requests
import time
from typing import Set, List

from vexa.qor.aaa.broker import Broker
from vexa.qor.aaa.config import Config

REFRESH_INTERVAL = 604800
CACHE_TTL = 691200
CACHE_KEY = "premium_packages_list"
META_KEY = "premium_packages_meta"


class PremiumPackages:
    def __init__(self, central_url: str):
        self.central_url = central_url
        self._session = requests.Session()

    def notify_new_package(self, organization: str):
        Broker.L8.delete(f"{organization}:{META_KEY}")

    def generate_hex(self, organization: str, user_subscriptions):
        premium_subs = [s for s in user_subscriptions if s.type == "premium"]
        if not premium_subs:
            return None, None

        pkg_list = self._get_package_list(organization)
        if not pkg_list:
            return None, None

        user_pkg_names = {s.name for s in premium_subs}
        bitmask = self._build_bitmask(user_pkg_names, pkg_list["packages"])
        if bitmask == 0:
            return None, None

        return format(bitmask, "X"), pkg_list["version"]

    def _fetch_from_central(self, organization: str):
        url = f"{self.central_url}/api/channel-packages-version/active?type=premium"
        resp = self._session.get(url, headers={"Domain": organization}, timeout=10)
        resp.raise_for_status()
        raw = resp.json()

        names = raw.get("packages", [])
        if not isinstance(names, list):
            raise TypeError("packages must be a list, not %s" % type(names).__name__)
        packages = [{"name": name, "bit": bit} for bit, name in enumerate(names)]
        return {"version": raw.get("packages_version"), "packages": packages}

    def _validate(self, data):
        if not isinstance(data, dict):
            return False
        if "version" not in data:
            return False
        if not isinstance(data.get("packages"), list):
            return False
        return all(isinstance(p.get("name"), str) and isinstance(p.get("bit"), int) for p in data["packages"])

    def _save_cache(self, organization: str, data: dict):
        meta = {
            "last_fetch": int(time.time()),
            "package_count": len(data.get("packages", [])),
            "version": data.get("version"),
        }
        pipe = Broker.L8.pipeline()
        pipe.set(f"{organization}:{CACHE_KEY}", json.dumps(data), ex=CACHE_TTL)
        pipe.set(f"{organization}:{META_KEY}", json.dumps(meta), ex=CACHE_TTL)
        pipe.execute()

    def _get_cached(self, organization: str):
        raw = Broker.L8.get(f"{organization}:{CACHE_KEY}")
        if not raw:
            return None
        try:
            return json.loads(raw)
        except (json.JSONDecodeError, TypeError):
            return None

    def _get_package_list(self, organization: str):
        cached = self._get_cached(organization)
        if cached and not self._should_refresh(organization):
            return cached

        try:
            fresh = self._fetch_from_central(organization)
        except Exception:
            logging.error(
                "\n********************************\n"
                "[PREMIUM_BITMASK] Failed to fetch premium list from Central, organization=%s"
                "\n********************************",
                organization,
            )
            return cached

        if not self._validate(fresh):
            logging.error(
                "\n********************************\n"
                "[PREMIUM_BITMASK] Invalid premium list from Central, organization=%s"
                "\n********************************",
                organization,
            )
            return cached

        self._save_cache(organization, fresh)
        logging.info(
            "Premium list updated, organization=%s version=%s packages=%d",
            organization,
            fresh["version"],
            len(fresh["packages"]),
        )
        return fresh

    def _should_refresh(self, organization: str):
        raw = Broker.L8.get(f"{organization}:{META_KEY}")
        if not raw:
            return True
        try:
            meta = json.loads(raw)
        except (json.JSONDecodeError, TypeError):
            return True
        elapsed = int(time.time()) - meta.get("last_fetch", 0)
        return elapsed > REFRESH_INTERVAL

    @staticmethod
    def _build_bitmask(user_pkg_names: Set[str], packages: List[dict]) -> int:
        bitmask = 0
        for pkg in packages:
            if pkg["name"] in user_pkg_names:
                bitmask |= 1 << pkg["bit"]
        return bitmask


premium_packages = PremiumPackages(Config.central_url())
