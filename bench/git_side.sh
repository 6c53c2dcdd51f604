#!/usr/bin/env bash
# The git CLI doing the work of one snapshot load on the repository at $1: identity, status with every
# untracked file, both full patches, the 400-commit window in date order from HEAD, every branch and remote
# with its parents, author, time, subject, body and ref names, the references with upstream, tracking state,
# object type and tag contents, the stash list and the remotes.
set -eu
cd "$1"
git config user.name >/dev/null || true
git config user.email >/dev/null || true
git status --porcelain=v2 -z --branch -uall >/dev/null
git --no-pager diff >/dev/null
git --no-pager diff --cached >/dev/null
git --no-pager log --date-order -400 -z --format='%H%x00%P%x00%an%x00%ae%x00%ct%x00%s%x00%b%x00%D' \
    HEAD --branches --remotes >/dev/null
git for-each-ref --format='%(refname)%00%(objectname)%00%(objecttype)%00%(upstream)%00%(upstream:track)%00%(contents)' >/dev/null
git stash list >/dev/null
git remote -v >/dev/null
