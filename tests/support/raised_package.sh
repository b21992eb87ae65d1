# The update the tests offer: the built package repacked with its version raised (its control
# file only: the programs inside are the same build) and signed with an Ed25519 key made for the
# run, whose public half the program and the helper take as their key (KORVANE_UPDATE_KEY).
# shellcheck shell=bash
#
#   source tests/support/raised_package.sh
#   raise_package DEB FOLDER    sets raised (the version), update (the .deb, signed beside it
#                               as .sig) and update_key (the public key, base64)
#   sign_package FILE FOLDER    FILE.sig with the key raise_package made in FOLDER

raise_package() { # DEB FOLDER
  local deb=$1 folder=$2 version arch
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  # The last number of the upstream version goes up; a Debian revision stays.
  local upstream=${version%%-*} revision=""
  [ "$upstream" = "$version" ] || revision=-${version#*-}
  raised="${upstream%.*}.$((${upstream##*.} + 1))$revision"
  rm -rf "$folder/raised"
  dpkg-deb -R "$deb" "$folder/raised"
  sed -i "s/^Version: .*/Version: $raised/" "$folder/raised/DEBIAN/control"
  update=$folder/korvane_${raised}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz -b "$folder/raised" "$update" >/dev/null
  rm -rf "$folder/raised"
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$folder/update.key")
  update_key=$(openssl pkey -in "$folder/update.key" -pubout -outform DER | tail -c 32 | base64)
  sign_package "$update" "$folder"
}

sign_package() { # FILE FOLDER
  openssl pkeyutl -sign -rawin -inkey "$2/update.key" -in "$1" -out "$1.sig"
  chmod 0644 "$1" "$1.sig"
}
