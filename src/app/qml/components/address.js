// How the pages show an update source's address.
.pragma library

// `address` marked to wrap where no reader takes the break for a hyphen:
// after slashes, dots and '@', before hyphens and colons, never right after
// one (a zero-width space allows a break there, a word joiner forbids one).
// Neither mark shows; what is read out takes the plain address.
function wrappable(address) {
    return String(address).replace(/[-:]+/g, "\u200b$&\u2060").replace(/[\/.@]+/g, "$&\u200b")
}
