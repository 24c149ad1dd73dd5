# add_installer(): declares a shipped installer built from the bootstrap.
# (filled in with tools/make-installer)
