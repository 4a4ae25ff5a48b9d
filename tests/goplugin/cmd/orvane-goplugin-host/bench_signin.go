package main

import (
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha512"
	"encoding/base64"
	"encoding/binary"
	"fmt"
	"strings"

	"orvane/goplugin/host"
)

// The sign-in measured on the sshsig plugins: a challenge and the login
// with it, each caller on a role of its own, as the guests of a cluster
// booting at once do. Signatures are made here, in-process, so that the
// host's share stays small beside the plugin's.

// signInRoles is how many roles the sign-in uses: one per caller at the
// highest concurrency.
const signInRoles = 32

// guestKey is an ed25519 host key that signs as ssh-keygen -Y sign does.
type guestKey struct {
	pub  ed25519.PublicKey
	priv ed25519.PrivateKey
}

func newGuestKey() (*guestKey, error) {
	pub, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return nil, err
	}
	return &guestKey{pub, priv}, nil
}

func sshString(b []byte) []byte {
	out := binary.BigEndian.AppendUint32(nil, uint32(len(b)))
	return append(out, b...)
}

func (k *guestKey) wire() []byte {
	return append(sshString([]byte("ssh-ed25519")), sshString(k.pub)...)
}

func (k *guestKey) authorizedKey() string {
	return "ssh-ed25519 " + base64.StdEncoding.EncodeToString(k.wire())
}

// sign is the armored SSHSIG of message in namespace prove-sshd, with
// SHA-512 as the message hash (ssh-keygen's default).
func (k *guestKey) sign(message string) string {
	const namespace = "prove-sshd"
	sum := sha512.Sum512([]byte(message))
	signed := []byte("SSHSIG")
	for _, field := range [][]byte{[]byte(namespace), nil, []byte("sha512"), sum[:]} {
		signed = append(signed, sshString(field)...)
	}
	sig := append(sshString([]byte("ssh-ed25519")), sshString(ed25519.Sign(k.priv, signed))...)
	blob := binary.BigEndian.AppendUint32([]byte("SSHSIG"), 1)
	for _, field := range [][]byte{k.wire(), []byte(namespace), nil, []byte("sha512"), sig} {
		blob = append(blob, sshString(field)...)
	}
	text := base64.StdEncoding.EncodeToString(blob)
	var b strings.Builder
	b.WriteString("-----BEGIN SSH SIGNATURE-----\n")
	for len(text) > 70 {
		b.WriteString(text[:70] + "\n")
		text = text[70:]
	}
	b.WriteString(text + "\n-----END SSH SIGNATURE-----\n")
	return b.String()
}

func guestRole(caller int) string { return fmt.Sprintf("guest%d", caller) }

// bindGuests creates and binds the sign-in's roles, each to a key of its own.
func bindGuests(m *host.Mount) ([]*guestKey, error) {
	keys := make([]*guestKey, signInRoles)
	for c := range keys {
		k, err := newGuestKey()
		if err != nil {
			return nil, err
		}
		keys[c] = k
		if err := expectWrite(m, "role/"+guestRole(c), map[string]interface{}{"bind_secret_hash": bindSecretHash},
			"create"); err != nil {
			return nil, err
		}
		r, _, err := m.Write("bind", map[string]interface{}{
			"role": guestRole(c), "bind_secret": bindSecret, "host_key": k.authorizedKey(),
			"signature": k.sign(bindSecret),
		}, true)
		if err != nil {
			return nil, err
		}
		if r.HasErr || r.ErrorText() != "" {
			return nil, fmt.Errorf("bind of %s answered %+v", guestRole(c), r)
		}
	}
	return keys, nil
}

// signIn is one challenge and the login with it, for the caller's role.
func signIn(m *host.Mount, keys []*guestKey, caller int) error {
	role := guestRole(caller)
	r, _, err := m.Write("challenge", map[string]interface{}{"role": role}, true)
	if err != nil {
		return err
	}
	challenge, _ := r.Data["challenge"].(string)
	if r.HasErr || challenge == "" {
		return fmt.Errorf("challenge answered %+v", r)
	}
	r, _, err = m.Write("login", map[string]interface{}{
		"role": role, "challenge": challenge, "signature": keys[caller].sign(challenge),
	}, true)
	if err != nil {
		return err
	}
	if r.HasErr || r.Auth == nil {
		return fmt.Errorf("login answered %+v, want a sign-in", r)
	}
	return nil
}
