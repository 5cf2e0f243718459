import sys
from importlib.metadata import PackageNotFoundError, version


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--version":
        try:
            print(f"orvan version {version('orvan')}")
        except PackageNotFoundError:
            try:
                import orvan  # lazy: only without installed metadata; --version need not load the package

                print(f"orvan version {getattr(orvan, '__version__', 'unknown')}")
            except Exception:  # noqa: BLE001 - --version answers whatever the package's state
                print("orvan version unknown")
        return
    print("Welcome to orvan! Use `orvan --help` for commands (coming soon).")


if __name__ == "__main__":
    main()
