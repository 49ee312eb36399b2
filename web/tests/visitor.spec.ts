// Visitors register on their phones: the poster address, the e-mail code, the form, the
// ticket with its QR code and PDF.
import { readFile } from 'node:fs/promises'
import type { Page } from '@playwright/test'
import { test, expect } from './fixtures'
import { verificationCode, type SmtpSink } from './support/evenko'
import { activeEvent, createEvent, registration, startSite, watchOrigin } from './support/gate'

test.use({ serverOf: 'visitor' })

test.use({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true })

const unique = (name: string) => `${name}-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.org`

// How many letters with a code went to `email` so far, and the code of the newest.
async function nthCode(smtp: SmtpSink, email: string, n: number): Promise<string> {
  await expect.poll(() => smtp.messages.filter((m) => m.to.includes(email) && m.subject?.includes('Код')).length).toBe(n)
  const mails = smtp.messages.filter((m) => m.to.includes(email) && m.subject?.includes('Код'))
  return verificationCode(mails[n - 1])
}

async function fillForm(page: Page, person: { first: string; last: string; age: string }) {
  await page.getByLabel('Имя').fill(person.first)
  await page.getByLabel('Фамилия').fill(person.last)
  await page.getByLabel('Возраст').fill(person.age)
  await page.getByText('Женский').tap()
}

test('a visitor registers from the poster address and takes the ticket away', async ({ page, evenko, smtp, checkA11y }) => {
  // Every step is checked for accessibility, which takes a while.
  test.slow()
  const event = await activeEvent(evenko)
  const email = unique('visitor')

  await page.goto('/self-signup')
  await expect(page).toHaveURL(new RegExp(`/event/${event.id}/self-signup$`))
  await expect(page.getByRole('heading', { level: 1 })).toHaveText(event.name)
  await checkA11y(page)

  await page.getByLabel('E-mail').fill(email)
  await page.getByRole('button', { name: 'Получить код' }).tap()
  const codeField = page.getByLabel('Код подтверждения')
  await expect(codeField).toBeFocused()
  await expect(codeField).toHaveAttribute('autocomplete', 'one-time-code')
  await checkA11y(page)
  const code = verificationCode(await smtp.waitFor(email, 'Код'))

  // Off to the mail app and back: the page still waits for the code.
  await page.reload()
  await codeField.fill(code)

  await expect(page.getByText(`Адрес ${email} подтверждён`)).toBeVisible()
  await checkA11y(page)
  await page.getByRole('button', { name: 'Зарегистрироваться' }).tap()
  await expect(page.getByText('Укажите имя')).toBeVisible()
  await fillForm(page, { first: 'Мария', last: 'Посетилова', age: '29' })
  await page.getByRole('button', { name: 'Зарегистрироваться' }).tap()

  await expect(page.getByRole('heading', { name: 'Вы зарегистрированы!' })).toBeVisible()
  const ticketCode = (await page.getByTestId('ticket-code').textContent())!.trim()
  expect(ticketCode).toMatch(new RegExp(`^O${String(event.id).padStart(3, '0')}\\d+$`))
  await expect(page.getByRole('img', { name: `QR-код для входа: ${ticketCode}` })).toBeVisible()
  await expect(page.getByText(`Билет также отправлен на ${email}`)).toBeVisible()
  expect((await registration(evenko, event.id, email)).first_name).toBe('Мария')
  await checkA11y(page)

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Скачать билет (PDF)' }).tap(),
  ])
  expect(download.suggestedFilename()).toBe(`ticket-${ticketCode}.pdf`)
  const pdf = await readFile((await download.path())!)
  expect(pdf.subarray(0, 4).toString()).toBe('%PDF')

  // The ticket survives a reload too.
  await page.reload()
  await expect(page.getByTestId('ticket-code')).toHaveText(ticketCode)
})

test('too many wrong codes are explained, and a new code gets the visitor through', async ({ page, evenko, smtp }) => {
  const event = await createEvent(evenko, 'Ночь кодов')
  const email = unique('guesser')
  await page.clock.install()
  await page.goto(`/event/${event.id}/self-signup`)
  await page.getByLabel('E-mail').fill(email)
  await page.getByRole('button', { name: 'Получить код' }).tap()
  const right = await nthCode(smtp, email, 1)
  const wrong = right === '000000' ? '111111' : '000000'

  const codeField = page.getByLabel('Код подтверждения')
  const tooMany = page.getByTestId('too-many')
  for (let i = 0; i < 10 && !(await tooMany.isVisible()); i++) {
    const answered = page.waitForResponse('**/api/verify-email')
    await codeField.fill(wrong)
    await answered
  }
  await expect(tooMany).toContainText('Слишком много неверных попыток')
  await expect(tooMany).toContainText('Запросите новый код')
  await expect(codeField).toBeDisabled()

  const resend = page.getByRole('button', { name: /новый код/i })
  await expect(resend).toBeDisabled()
  await page.clock.fastForward('01:01')
  await resend.tap()
  const fresh = await nthCode(smtp, email, 2)
  await codeField.fill(fresh)
  await expect(page.getByLabel('Имя')).toBeVisible()
})

test('asking again within the minute leads to the code already sent', async ({ browser }) => {
  const site = await startSite({ realLimits: true })
  try {
    const event = await createEvent(site.server, 'Минутка')
    const context = await browser.newContext({ baseURL: site.url, locale: 'ru-RU', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true })
    const page = await context.newPage()
    const email = unique('twice')

    await page.goto(`/event/${event.id}/self-signup`)
    await page.getByLabel('E-mail').fill(email)
    await page.getByRole('button', { name: 'Получить код' }).tap()
    await expect(page.getByLabel('Код подтверждения')).toBeVisible()

    // The visitor opens the page again in another tab and asks again: the server mails one
    // code a minute per address, so the page says a code is on its way and counts down to
    // the next.
    const again = await context.newPage()
    await again.goto(`/event/${event.id}/self-signup`)
    await again.getByLabel('E-mail').fill(email.toUpperCase())
    await again.getByRole('button', { name: 'Получить код' }).tap()
    await expect(again.getByLabel('Код подтверждения')).toBeVisible()
    await expect(again.getByText(`Код на ${email} уже отправлен меньше минуты назад`)).toBeVisible()
    const resend = again.getByRole('button', { name: /Новый код — через \d+ с/ })
    await expect(resend).toBeDisabled()
    const seconds = Number((await resend.textContent())!.match(/(\d+) с/)![1])
    expect(seconds).toBeGreaterThan(40)
    expect(seconds).toBeLessThanOrEqual(60)
    await again.screenshot({ path: test.info().outputPath('code-already-sent.png'), fullPage: true })
    await again.setViewportSize({ width: 1280, height: 800 })
    await again.screenshot({ path: test.info().outputPath('code-already-sent-desktop.png'), fullPage: true })
    await context.close()
  } finally {
    await site.stop()
  }
})

test('without e-mail proof the visitor goes from the address straight to the form', async ({ browser }) => {
  const site = await startSite({ extraYaml: 'features:\n  email_verification_enabled: false' })
  try {
    const event = await createEvent(site.server, 'Вечер без писем')
    const context = await browser.newContext({ baseURL: site.url, locale: 'ru-RU', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true })
    const foreign = watchOrigin(context, new URL(site.url).origin)
    const page = await context.newPage()
    const email = unique('noproof')

    await page.goto(`/event/${event.id}/self-signup`)
    await expect(page.getByText('Шаг 1 из 2')).toBeVisible()
    await page.getByLabel('E-mail').fill(email)
    await page.getByRole('button', { name: 'Продолжить' }).tap()
    await fillForm(page, { first: 'Игорь', last: 'Беспочтов', age: '41' })

    // The server goes away for a moment: the visitor is told and keeps the filled form.
    await site.server.halt()
    await page.getByRole('button', { name: 'Зарегистрироваться' }).tap()
    await expect(page.getByRole('alert')).toContainText('Нет связи с сервером')
    await site.server.resume()
    await page.getByRole('button', { name: 'Зарегистрироваться' }).tap()

    await expect(page.getByRole('heading', { name: 'Вы зарегистрированы!' })).toBeVisible()
    expect((await registration(site.server, event.id, email)).first_name).toBe('Игорь')
    await page.goto('/event/999/self-signup')
    await expect(page.getByRole('heading', { name: 'Мероприятие не найдено' })).toBeVisible()
    expect(foreign(), 'requests that left the server').toEqual([])
    await context.close()
  } finally {
    await site.stop()
  }
})
