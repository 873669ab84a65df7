import sys


def main():
    from kelo import _kelo_core

    cli_main = getattr(_kelo_core, "cli_main", None)
    if cli_main is None:
        sys.stderr.write("error: the command line is not available in this build\n")
        return 1
    return cli_main(sys.argv)


if __name__ == "__main__":
    sys.exit(main())
