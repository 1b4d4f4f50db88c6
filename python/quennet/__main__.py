import sys

from quennet.cli import main

sys.exit(main())
