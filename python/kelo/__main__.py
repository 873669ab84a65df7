import sys


def main():
    from kelo import _kelo_core

    # Under `python -m kelo` argv[0] is the path of this file; the program is still `kelo`.
    argv = list(sys.argv)
    if argv and argv[0].endswith("__main__.py"):
        argv[0] = "kelo"
    _kelo_core.cli_main(argv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
