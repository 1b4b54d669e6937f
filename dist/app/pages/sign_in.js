import { html, useEffect, useState } from '../lib.js';
import { get, post, token } from '../api.js';
import { t } from '../i18n.js';
import { navigate, safeNext } from '../router.js';
import { CopyLine, ErrorBox, Field, Loading, describedBy, useAction } from '../components/ui.js';

// The API does not say whether OIDC is configured: the start route answers
// a redirect when it is and 500 when it is not.
async function oidcConfigured(next) {
  try {
    const answer = await fetch(`/auth/lazycat/start?next=${encodeURIComponent(next)}`, { redirect: 'manual', credentials: 'same-origin' });
    return answer.type === 'opaqueredirect';
  } catch {
    return false;
  }
}

// First run only: the token is shown once, until the operator acknowledges it.
function Disclosure({ disclosed, onAcknowledged }) {
  const [stored, setStored] = useState(false);
  const action = useAction();
  const acknowledge = () => action.run(async () => {
    await post('/api/bootstrap-token/ack');
    onAcknowledged(disclosed);
  });
  return html`<section class="card" aria-labelledby="disclosure-title">
    <h2 id="disclosure-title">${t('signin.first_run_title')}</h2>
    <p>${t('signin.first_run_text')}</p>
    <${CopyLine} label=${t('signin.token')} text=${disclosed} />
    <label class="check"><input type="checkbox" checked=${stored} onChange=${(e) => setStored(e.target.checked)} /> ${t('signin.first_run_stored')}</label>
    <${ErrorBox} error=${action.error} />
    <button type="button" class="primary" disabled=${!stored || action.busy} onClick=${acknowledge}>${t('signin.first_run_continue')}</button>
  </section>`;
}

export function SignIn({ next, onSignedIn }) {
  const [value, setValue] = useState('');
  const [disclosed, setDisclosed] = useState(null);
  const [oidc, setOidc] = useState(false);
  const action = useAction();

  useEffect(() => {
    get('/api/bootstrap-token').then((info) => info.pending && setDisclosed(info.token), () => {});
    oidcConfigured(next).then(setOidc);
  }, []);

  const signIn = (candidate) => action.run(async () => {
    const info = await post('/api/session/token', { token: candidate });
    token.set(candidate);
    await onSignedIn(info);
    navigate(next, { replace: true });
  });
  const submit = (event) => {
    event.preventDefault();
    signIn(value.trim());
  };

  return html`<main id="main" class="narrow sign-in">
    <h1><img src="/app/icon.svg" alt="" width="32" height="32" /> ${t('signin.title')}</h1>
    ${disclosed && html`<${Disclosure} disclosed=${disclosed} onAcknowledged=${(v) => { setDisclosed(null); signIn(v); }} />`}
    <form class="card" onSubmit=${submit} aria-labelledby="token-title">
      <h2 id="token-title">${t('signin.with_token')}</h2>
      <${Field} id="token" label=${t('signin.token')} error=${action.error && action.error.message} hint=${t('signin.token_hint')}>
        <input id="token" type="password" autocomplete="current-password" required value=${value}
          onInput=${(e) => setValue(e.target.value)} ...${describedBy('token', action.error, true)} />
      <//>
      <button type="submit" class="primary" disabled=${action.busy || !value.trim()}>${t('signin.submit')}</button>
    </form>
    ${oidc && html`<p class="card"><a class="button" href=${`/auth/lazycat/start?next=${encodeURIComponent(next)}`}>${t('signin.platform')}</a></p>`}
  </main>`;
}

// Where the OIDC callback lands: the cookie is set, continue to `next`.
export function SignInComplete({ onSignedIn }) {
  const [error, setError] = useState(null);
  useEffect(() => {
    const next = safeNext(new URLSearchParams(location.search).get('next'));
    get('/api/session').then(
      async (info) => {
        if (!info.authenticated) throw new Error(t('signin.complete_failed'));
        await onSignedIn(info);
        navigate(next, { replace: true });
      },
    ).catch(setError);
  }, []);
  return html`<main id="main" class="narrow">
    ${error ? html`<${ErrorBox} error=${error} /><p><a href="/sign-in">${t('signin.title')}</a></p>` : html`<${Loading} />`}
  </main>`;
}
